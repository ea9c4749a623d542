/*
 * Flattens a class's declared methods into one table for Python, with the blocking forms of all
 * pairs placed before any of their `_async` forms.
 */
#include "python/binding/methods.hpp"

namespace corvinthal::py {

std::vector<PyMethodDef> method_table(std::initializer_list<PyMethodDef> leading,
                                      std::initializer_list<MethodPair> pairs,
                                      std::initializer_list<PyMethodDef> trailing) {
  std::vector<PyMethodDef> table(leading);
  for (const MethodPair& p : pairs) table.push_back(p.blocking);
  for (const MethodPair& p : pairs) table.push_back(p.awaitable);
  table.insert(table.end(), trailing);
  // The all-null entry marks the end of the table for Python.
  table.push_back({nullptr, nullptr, 0, nullptr});
  return table;
}

}  // namespace corvinthal::py
