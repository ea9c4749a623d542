# -DIN=<pem bundle> -DOUT=<cpp file>: writes the bundle's certificates as one
# string constant and their count.
file(READ ${IN} pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
set(body "")
foreach(c ${certs})
  string(APPEND body "R\"PEM(${c}\n)PEM\"\n")
endforeach()
file(WRITE ${OUT} "// Generated at build time from the system CA bundle. Do not edit.\n#include <cstddef>\nnamespace corvinthal::tls {\nextern const char kBuiltinRootsPem[];\nextern const std::size_t kBuiltinRootCount;\nconst char kBuiltinRootsPem[] =\n${body};\nconst std::size_t kBuiltinRootCount = ${count};\n}\n")
