// Loads a (prepared) copy of the case library and checks that everything in
// it still works; prints "ok" and exits 0, or names the first failure.
//   preparer_probe LIBRARY
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// This flag lives in the probe, not in the library, so main can still read it once dlclose has
// unmapped the library.
bool unloaded = false;
void note_unload() { unloaded = true; }

int failed(const char* what) {
  std::printf("failed: %s\n", what);
  return 1;
}

// A missing symbol stays null through the cast, so main tests all the pointers together. The type
// F is unchecked and must match the function's real signature.
template <typename F>
F find(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

// Functions are numbered 10 to 129, and number 10 + i receives x + i. For x = 3 the first term is
// 3 * (10 % 7 + 1) + 10 = 22.
long expected_sum(int x) {
  long sum = 0;
  for (int i = 0; i < 120; ++i) {
    int n = 10 + i;
    sum += (x + i) * (n % 7 + 1) + n;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return failed("usage: preparer_probe LIBRARY");
  // RTLD_NOW resolves every symbol at load, so an unresolvable one fails here and not at a later
  // call.
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return failed(dlerror());

  auto answer = find<int (*)()>(library, "case_answer");
  auto catcher = find<int (*)(int)>(library, "case_catcher");
  auto choose = find<int (*)(int)>(library, "case_switch");
  auto shape = find<int (*)(int, int)>(library, "case_virtual");
  auto operation = find<int (*)(int, int, int)>(library, "case_operation");
  auto tls = find<int (*)()>(library, "case_tls");
  auto constructed = find<int (*)()>(library, "case_constructed");
  auto set_on_unload = find<void (*)(void (*)())>(library, "case_set_on_unload");
  auto backtrace_outer = find<int (*)(char*, std::size_t)>(library, "case_backtrace_outer");
  auto many_sum = find<long (*)(int)>(library, "case_many_sum");
  auto pair = find<int (*)()>(library, "case_pair_outer");
  if (!answer || !catcher || !choose || !shape || !operation || !tls || !constructed || !set_on_unload ||
      !backtrace_outer || !many_sum || !pair)
    return failed("dlsym");

  if (answer() != 7) return failed("the IFUNC");
  // For 0 the thrower returns 1 and the middle function adds 1, giving 2. For 5 the thrower gets
  // 6, above its limit of 2, and throws.
  if (catcher(0) != 2 || catcher(5) != -1) return failed("an exception across functions");
  const int jumps[] = {11, 23, 37, 41, 59, 67, 73, 89, 97, -1};
  for (int i = 0; i < 10; ++i)
    if (choose(i) != jumps[i]) return failed("the jump table");
  if (shape(1, 6) != 36 || shape(0, 6) != 12) return failed("a virtual call");
  // Index 3 is past the constant table, so the call goes through the writable pointer, which
  // multiplies: 2 * 5 = 10.
  if (operation(0, 6, 7) != 13 || operation(1, 6, 7) != 42 || operation(2, 6, 7) != -1 || operation(3, 2, 5) != 10)
    return failed("a function pointer in data");
  // The variable starts at 5 in each thread and || runs left to right, so this thread sees 6, then
  // 7, and a new one sees 6.
  if (tls() != 6 || tls() != 7) return failed("TLS");
  int other = 0;
  std::thread([&] { other = tls(); }).join();
  if (other != 6) return failed("TLS in another thread");
  // The second term is 43 only if the constructor function set 42 before the global object read
  // it.
  if (constructed() != 42 + 43) return failed("the constructors");
  if (many_sum(3) != expected_sum(3)) return failed("the many functions");
  if (pair() != 42) return failed("the call between two functions of one section");

  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(choose), &info) || !info.dli_sname || std::strcmp(info.dli_sname, "case_switch"))
    return failed("dladdr's name");
  char* inside = reinterpret_cast<char*>(choose) + 1;
  if (!dladdr(inside, &info) || !info.dli_sname || std::strcmp(info.dli_sname, "case_switch"))
    return failed("dladdr's name inside the function");

  static char names[8192];
  // Three frames are the least: the inner function, the outer one and main.
  if (backtrace_outer(names, sizeof names) < 3) return failed("backtrace");
  std::string trace = names;
  const std::size_t inner = trace.find("(case_backtrace_inner+");
  const std::size_t outer = trace.find("(case_backtrace_outer+");
  if (inner == std::string::npos || outer == std::string::npos || outer < inner) {
    std::printf("%s", names);
    return failed("backtrace's names");
  }

  // The callback must be set before dlclose, because the library's destructor function calls it
  // while unloading.
  set_on_unload(note_unload);
  if (dlclose(library) != 0) return failed("dlclose");
  if (!unloaded) return failed("the destructor");
  std::printf("ok\n");
  return 0;
}
