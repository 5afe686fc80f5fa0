// schaltix.exe is built without exceptions, yet the C++ library still throws from one place
// the program's code reaches: std::string_view::substr with a position past the end, which
// only a fault in the program can give. Ending the process there, as the uncaught exception
// would, keeps the library's exception support and its verbose terminate handler (over
// 100 KiB together) out of the program. Linked into schaltix.exe only; the tests keep the
// library's own, which throws.
#include <cstdlib>
#include <string_view>

namespace std {

[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }

}  // namespace std
