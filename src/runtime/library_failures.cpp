// schaltix.exe and schaltixctl.exe are built without exceptions, yet the C++ library still
// throws from a few places their code reaches: a std::string longer than any memory, memory
// running out, a position past the end of a string or string_view (which only a fault of the
// program can give). The library's own copy of std::string is compiled with exceptions, and
// taking it brings in the exception support, the verbose terminate handler and its demangler
// (over 100 KiB together); so the string is made here, without them, and each of those paths
// ends the process here. schaltix.exe has no std::string, and the string made here would only
// add to it (the unwind tables of its functions keep them from the linker's garbage
// collection): it is made only where SCHALTIX_MAKE_STRING says so.
//
// They end it with a status of its own, kInternalFailure, that no other outcome of either
// program has: abort's 3 would read to a script as "no card answered". Linked into the two
// Windows programs only; the tests and the Linux programs keep the library's own, which throws.
#include <cstdlib>
#include <new>
#include <string>

namespace {

// EX_SOFTWARE of sysexits.h: an internal software error.
constexpr int kInternalFailure = 70;

[[noreturn]] void internalFailure() { std::_Exit(kInternalFailure); }

}  // namespace

#ifdef SCHALTIX_MAKE_STRING
template class std::basic_string<char>;
#endif

void* operator new(std::size_t size) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) internalFailure();
  return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace std {

[[noreturn]] void __throw_length_error(const char*) { internalFailure(); }
[[noreturn]] void __throw_bad_alloc() { internalFailure(); }
[[noreturn]] void __throw_bad_array_new_length() { internalFailure(); }
[[noreturn]] void __throw_logic_error(const char*) { internalFailure(); }
[[noreturn]] void __throw_out_of_range(const char*) { internalFailure(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { internalFailure(); }
[[noreturn]] void __throw_invalid_argument(const char*) { internalFailure(); }

}  // namespace std
