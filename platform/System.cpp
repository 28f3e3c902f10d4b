// SPDX-License-Identifier: MIT
// Process services over POSIX, dlfcn and the C++ ABI.
#include "platform/System.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <locale.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/SysUtils.h"

std::u16string SysErrorMessage(int error) {
  // The locale is built from the environment (""), so the text is in the user's language whatever
  // the process locale is. If that fails, "C" is tried, and plain strerror is the last resort.
  locale_t loc = newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr))
    loc = newlocale(LC_MESSAGES_MASK, "C", static_cast<locale_t>(nullptr));
  std::u16string text;
  if (loc != static_cast<locale_t>(nullptr)) {
    text = Utf8ToUtf16(strerror_l(error, loc));
    freelocale(loc);
  } else {
    text = Utf8ToUtf16(strerror(error));
  }
  return text;
}

void Sleep(uint32_t ms) {
  // nanosleep writes the remaining time back into left, so after a signal the loop sleeps only the
  // rest. 1500 ms becomes 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::u16string GetModuleFileName() {
  std::vector<char> buf(4096);
  // readlink writes no terminator, so its count is used as the length. It fills at most 4095
  // bytes.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return Utf8ToUtf16(std::string_view(buf.data(), static_cast<size_t>(n)));
}

std::u16string ExtractFileName(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'/');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

uintptr_t ModuleRelativeAddress(const void* address) {
  Dl_info info{};
  const auto a = reinterpret_cast<uintptr_t>(address);
  // dladdr finds the loaded object that holds the address. The offset from that object's load base
  // is the same in every run, wherever the object is loaded. A null or unknown address is returned
  // raw.
  if (address && dladdr(address, &info) != 0 && info.dli_fbase) {
    const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (a >= base) return a - base;
  }
  return a;
}

std::u16string GetEnvironmentVariable(std::u16string_view name) {
  const char* value = getenv(Utf16ToUtf8(name).c_str());
  return value ? Utf8ToUtf16(value) : std::u16string();
}

std::u16string TypeDisplayName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  // On any demangling failure, status is non-zero and the mangled name is returned.
  return Utf8ToUtf16(status == 0 && name ? name.get() : type.name());
}
