// schaltixctl.exe is built without exceptions, as schaltix.exe is, but its texts and lists
// live in std::string and std::vector, whose few throwing paths (a length beyond any memory,
// memory running out, a position past the end) the program's inputs never reach. Ending the
// process there, as the uncaught exception would, keeps the library's exception support and
// its verbose terminate handler out of the program. Linked into schaltixctl.exe only.
#include <cstdlib>

namespace std {

[[noreturn]] void __throw_length_error(const char*) { std::abort(); }
[[noreturn]] void __throw_bad_alloc() { std::abort(); }
[[noreturn]] void __throw_bad_array_new_length() { std::abort(); }
[[noreturn]] void __throw_logic_error(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }
[[noreturn]] void __throw_invalid_argument(const char*) { std::abort(); }

}  // namespace std
