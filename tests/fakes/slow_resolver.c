/* Preloaded (LD_PRELOAD) into a process under test: getaddrinfo of the one
 * host named by SLOW_RESOLVER_HOST sleeps SLOW_RESOLVER_SECS seconds, as a
 * name server that does not answer would, then fails; every other name goes
 * to the C library. libcurl's threaded resolver calls getaddrinfo from a
 * thread of its own, through the dynamic symbol, so it lands here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

/* Read once at load: getenv in a resolver thread would race the
 * interpreter's own changes to the environment. */
static const char* slow_host;
static struct timespec slow_delay;
static getaddrinfo_fn real_getaddrinfo;

__attribute__((constructor)) static void load(void) {
  const char* secs = getenv("SLOW_RESOLVER_SECS");
  double s = secs ? strtod(secs, NULL) : 10.0;
  slow_host = getenv("SLOW_RESOLVER_HOST");
  slow_delay.tv_sec = (time_t)s;
  slow_delay.tv_nsec = (long)((s - (double)slow_delay.tv_sec) * 1e9);
  real_getaddrinfo = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  if (node && slow_host && strcasecmp(node, slow_host) == 0) {
    struct timespec left = slow_delay;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return EAI_AGAIN;
  }
  return real_getaddrinfo(node, service, hints, res);
}
