// SPDX-License-Identifier: MIT
// Dynamic loading over dlopen/dlsym.
#include "platform/DynLib.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace DynLib {

namespace {

thread_local std::string tLastErrorText;

// dlopen leaves errno alone, but its message carries the text of the system error behind the
// failure. Recover the number from that text for the usual causes; whatever else went wrong, the
// file was found and is not a library we can use.
int ErrorFromLoaderText(const std::string& text) {
  static const int kCandidates[] = {ENOENT, EACCES, EISDIR, ENOTDIR, ELOOP, ENAMETOOLONG, ENOMEM};
  for (int e : kCandidates) {
    if (text.find(std::strerror(e)) != std::string::npos) return e;
  }
  return ENOEXEC;
}

}  // namespace

Handle Load(const std::string& fileName, int& error) {
  dlerror();
  void* h = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) {
    error = 0;
    return h;
  }
  const char* text = dlerror();
  tLastErrorText = text ? text : "";
  error = ErrorFromLoaderText(tLastErrorText);
  return nullptr;
}

void* Symbol(Handle library, const char* name, int& error) {
  if (!library) {
    tLastErrorText = "invalid library handle";
    error = EBADF;
    return nullptr;
  }
  dlerror();
  void* p = dlsym(library, name);
  const char* text = dlerror();
  if (!p && text) {
    tLastErrorText = text;
    error = ProcNotFound;
    return nullptr;
  }
  error = 0;
  return p;
}

void Unload(Handle library) {
  if (library) dlclose(library);
}

std::string LastErrorText() { return tLastErrorText; }

}  // namespace DynLib
