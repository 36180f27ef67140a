// The preparer's C++ test library: what a moved function must keep doing.
// Exceptions thrown and caught across functions, virtual calls, function
// pointers in data, a switch compiled to a jump table, an IFUNC, TLS,
// constructors and destructors, names for dlsym, dladdr and backtrace().
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#define CASE_EXPORT extern "C" __attribute__((visibility("default"), noinline))

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int area() const = 0;
};
struct Square final : Shape {
  explicit Square(int side) : side(side) {}
  int area() const override { return side * side; }
  int side;
};
struct Strip final : Shape {
  explicit Strip(int length) : length(length) {}
  int area() const override { return length * 2; }
  int length;
};

__attribute__((noinline)) int add(int a, int b) { return a + b; }
__attribute__((noinline)) int multiply(int a, int b) { return a * b; }
__attribute__((noinline)) int subtract(int a, int b) { return a - b; }

// Function pointers in read-only data (after relocation) and in data.
int (*const operations[])(int, int) = {add, multiply, subtract};
int (*writable_operation)(int, int) = multiply;

int constructed = 0;
void (*on_unload)() = nullptr;

__attribute__((constructor)) void construct() { constructed = 42; }
__attribute__((destructor)) void destruct() {
  if (on_unload) on_unload();
}

// A global object with a constructor of its own (in the init array).
struct Global {
  Global() : value(constructed + 1) {}
  int value;
} global;

thread_local int per_thread = 5;

int fast_answer() { return 7; }

}  // namespace

extern "C" {
// The IFUNC's resolver runs while the loader relocates the library.
__attribute__((used)) static int (*resolve_answer())() { return fast_answer; }
}

CASE_EXPORT int case_answer() __attribute__((ifunc("resolve_answer")));

CASE_EXPORT int case_thrower(int value) {
  if (value > 2) throw std::runtime_error("deep");
  return value;
}

CASE_EXPORT int case_middle(int value) { return case_thrower(value + 1) + 1; }

CASE_EXPORT int case_catcher(int value) {
  try {
    return case_middle(value);
  } catch (const std::runtime_error&) {
    return -1;
  }
}

CASE_EXPORT int case_switch(int value) {
  switch (value) {
    case 0: return 11;
    case 1: return 23;
    case 2: return 37;
    case 3: return 41;
    case 4: return 59;
    case 5: return 67;
    case 6: return 73;
    case 7: return 89;
    case 8: return 97;
    default: return -1;
  }
}

CASE_EXPORT int case_virtual(int which, int size) {
  Shape* shape = which ? static_cast<Shape*>(new Square(size)) : new Strip(size);
  int area = shape->area();
  delete shape;
  return area;
}

CASE_EXPORT int case_operation(int which, int a, int b) {
  return which < 3 ? operations[which](a, b) : writable_operation(a, b);
}

CASE_EXPORT int case_tls() { return ++per_thread; }

CASE_EXPORT int case_constructed() { return constructed + global.value; }

CASE_EXPORT void case_set_on_unload(void (*callback)()) { on_unload = callback; }

// Whether backtrace() and backtrace_symbols() name this function and its caller.
CASE_EXPORT int case_backtrace_inner(char* names, std::size_t size) {
  void* frames[16];
  int count = backtrace(frames, 16);
  char** symbols = backtrace_symbols(frames, count);
  if (!symbols) return -1;
  names[0] = '\0';
  for (int i = 0; i < count; ++i) {
    std::strncat(names, symbols[i], size - std::strlen(names) - 2);
    std::strncat(names, "\n", size - std::strlen(names) - 1);
  }
  std::free(symbols);
  return count;
}

CASE_EXPORT int case_backtrace_outer(char* names, std::size_t size) {
  int count = case_backtrace_inner(names, size);
  return count + (names[0] == '\0');
}
