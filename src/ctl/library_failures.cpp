// schaltixctl.exe is built without exceptions, as schaltix.exe is, but its texts and lists
// live in std::string and std::vector. The library's own copy of std::string is compiled with
// exceptions, and taking it brings in the exception support, the verbose terminate handler and its
// demangler (over 100 KiB together); so the string is made here, without them. Its few throwing
// paths (a length beyond any memory, memory running out, a position past the end), which the
// program's inputs never reach, end the process as the uncaught exception would; so does the
// library's operator new, whose std::bad_alloc is replaced by the same end. Linked into
// schaltixctl.exe only; the tests keep the library's own, which throws.
#include <cstdlib>
#include <new>
#include <string>

template class std::basic_string<char>;

void* operator new(std::size_t size) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) std::abort();
  return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace std {

[[noreturn]] void __throw_length_error(const char*) { std::abort(); }
[[noreturn]] void __throw_bad_alloc() { std::abort(); }
[[noreturn]] void __throw_bad_array_new_length() { std::abort(); }
[[noreturn]] void __throw_logic_error(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }
[[noreturn]] void __throw_invalid_argument(const char*) { std::abort(); }

}  // namespace std
