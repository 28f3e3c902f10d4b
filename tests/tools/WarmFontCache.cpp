// SPDX-License-Identifier: MIT
// Lists the installed fonts once through fontconfig, which writes the cache of every font
// directory that has none for this architecture. fontconfig keeps one cache per architecture,
// so under an emulator the first program to ask scans the machine's fonts (Noto CJK among them)
// afresh, which takes as long as the error box's whole font check may; the tests that show the
// box run after this one, with the cache in place. Always exits 0: a machine without fontconfig
// leaves those tests to say what they find.
#include <chrono>
#include <cstdio>

#include "platform/DynLib.h"

int main() {
  const auto start = std::chrono::steady_clock::now();
  int error = 0;
  DynLib::Handle lib = DynLib::Load("libfontconfig.so.1", error);
  if (!lib) {
    std::printf("no fontconfig: %s\n", DynLib::LastErrorText().c_str());
    return 0;
  }
  using InitFn = void* (*)();
  using DestroyFn = void (*)(void*);
  using FiniFn = void (*)();
  const auto init =
      reinterpret_cast<InitFn>(DynLib::Symbol(lib, "FcInitLoadConfigAndFonts", error));
  const auto destroy = reinterpret_cast<DestroyFn>(DynLib::Symbol(lib, "FcConfigDestroy", error));
  const auto fini = reinterpret_cast<FiniFn>(DynLib::Symbol(lib, "FcFini", error));
  void* config = init ? init() : nullptr;
  const bool listed = config != nullptr;
  // Everything handed back, so that the sanitizer builds' leak check has nothing to report.
  if (config && destroy) destroy(config);
  if (fini) fini();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::printf("fonts %s in %lld ms\n", listed ? "listed" : "not listed",
              static_cast<long long>(ms));
  return 0;
}
