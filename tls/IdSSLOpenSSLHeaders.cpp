// SPDX-License-Identifier: MIT
// Run-time binding of libcrypto and libssl.
#include "tls/IdSSLOpenSSLHeaders.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/SysUtils.h"
#include "platform/DynLib.h"
#include "tls/IdSSLOpenSSLFunctions.h"

std::u16string GIdOpenSSLPath;
TStrings FFailedLoadList;
TIdOpenSSLFunctions GIdOpenSSL;

namespace {

DynLib::Handle hIdCrypto = nullptr;
DynLib::Handle hIdSSL = nullptr;

// SSLIsLoaded with its lock: the lock serialises loading so that concurrent first connections
// load once; the flag is read without the lock by SSLIsLoaded().
std::mutex gLoadLock;
std::atomic<bool> gSSLIsLoaded{false};

enum class Library { Crypto, SSL };

struct Entry {
  const char* name;
  void** slot;
  Library library;
  bool required;
};

template <class F>
void** SlotOf(F& entry) {
  static_assert(sizeof(F) == sizeof(void*));
  return reinterpret_cast<void**>(&entry);
}

// Every entry of the table with where it comes from and whether the load needs it. The two
// version entries are bound on their own first, so that the version gate runs before the rest.
const Entry* Entries(size_t& count) {
  static const Entry kEntries[] = {
#define IDOPENSSL_CR(name) {#name, SlotOf(GIdOpenSSL.name), Library::Crypto, true},
#define IDOPENSSL_CO(name) {#name, SlotOf(GIdOpenSSL.name), Library::Crypto, false},
#define IDOPENSSL_SR(name) {#name, SlotOf(GIdOpenSSL.name), Library::SSL, true},
#define IDOPENSSL_SO(name) {#name, SlotOf(GIdOpenSSL.name), Library::SSL, false},
      IDOPENSSL_CRYPTO_REQUIRED(IDOPENSSL_CR) IDOPENSSL_CRYPTO_OPTIONAL(IDOPENSSL_CO)
          IDOPENSSL_SSL_REQUIRED(IDOPENSSL_SR) IDOPENSSL_SSL_OPTIONAL(IDOPENSSL_SO)
#undef IDOPENSSL_CR
#undef IDOPENSSL_CO
#undef IDOPENSSL_SR
#undef IDOPENSSL_SO
  };
  count = sizeof(kEntries) / sizeof(kEntries[0]);
  return kEntries;
}

std::u16string LibraryPath(const char16_t* fileName) {
  std::u16string path = GIdOpenSSLPath;
  if (!path.empty() && path.back() != u'/') path += u'/';
  return path + fileName;
}

// Loads one library; on failure records the file name and the system error.
bool LoadLibraryFile(DynLib::Handle& handle, const char16_t* fileName) {
  const std::u16string path = LibraryPath(fileName);
  int error = 0;
  handle = DynLib::Load(Utf16ToUtf8(path), error);
  if (handle) return true;
  FFailedLoadList.Add(Format(u"%s の読み込みに失敗しました (エラー #%d)。", {path, error}));
  return false;
}

void BindEntry(const Entry& e) {
  DynLib::Handle lib = e.library == Library::Crypto ? hIdCrypto : hIdSSL;
  int error = 0;
  void* p = DynLib::Symbol(lib, e.name, error);
  *e.slot = p;
  if (p || !e.required) return;
  const std::u16string name = Utf8ToUtf16(e.name);
  if (error == DynLib::ProcNotFound) {
    FFailedLoadList.Add(name);
  } else {
    FFailedLoadList.Add(Format(u"%s (エラー #%d)", {name, error}));
  }
}

void ClearTable() {
  size_t count = 0;
  const Entry* entries = Entries(count);
  for (size_t i = 0; i < count; ++i) *entries[i].slot = nullptr;
}

// Loads both libraries and binds the table; true when nothing failed.
bool Load() {
  if (hIdCrypto && hIdSSL && FFailedLoadList.Count() == 0) return true;
  FFailedLoadList.Clear();
  // A library that loaded stays loaded after a later failure; the next attempt skips it.
  if (!hIdCrypto && !LoadLibraryFile(hIdCrypto, SSLCLIB_DLL_name)) return false;
  if (!hIdSSL && !LoadLibraryFile(hIdSSL, SSL_DLL_name)) return false;

  BindEntry({"OpenSSL_version", SlotOf(GIdOpenSSL.OpenSSL_version), Library::Crypto, true});
  BindEntry({"OpenSSL_version_num", SlotOf(GIdOpenSSL.OpenSSL_version_num), Library::Crypto, true});
  const char* text =
      GIdOpenSSL.OpenSSL_version ? GIdOpenSSL.OpenSSL_version(OPENSSL_VERSION) : nullptr;
  std::optional<uint32_t> number;
  if (GIdOpenSSL.OpenSSL_version_num) {
    number = static_cast<uint32_t>(GIdOpenSSL.OpenSSL_version_num());
  }
  if (auto refusal = CheckSSLLibraryVersion(text ? text : "", number)) {
    FFailedLoadList.Add(*refusal);
    return false;
  }

  size_t count = 0;
  const Entry* entries = Entries(count);
  for (size_t i = 0; i < count; ++i) {
    // The version entries are bound already.
    if (entries[i].slot == SlotOf(GIdOpenSSL.OpenSSL_version) ||
        entries[i].slot == SlotOf(GIdOpenSSL.OpenSSL_version_num)) {
      continue;
    }
    BindEntry(entries[i]);
  }
  return FFailedLoadList.Count() == 0;
}

void Unload() {
  // OpenSSL 3 cleans up after itself at exit and keeps libcrypto resident; all that is ours to
  // undo is our references and the table.
  if (hIdSSL) {
    DynLib::Unload(hIdSSL);
    hIdSSL = nullptr;
  }
  if (hIdCrypto) {
    DynLib::Unload(hIdCrypto);
    hIdCrypto = nullptr;
  }
  ClearTable();
}

bool StartsTextAscii(std::string_view prefix, std::string_view s) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(prefix[i]) != lower(s[i])) return false;
  }
  return true;
}

// Module shutdown: runs at process exit whether or not the libraries were ever loaded.
struct ModuleShutdown {
  ~ModuleShutdown() {
    UnLoadOpenSSLLibrary();
    FFailedLoadList.Clear();
    GIdOpenSSLPath.clear();
  }
} gModuleShutdown;

}  // namespace

std::optional<std::u16string> CheckSSLLibraryVersion(std::string_view versionText,
                                                     std::optional<uint32_t> versionNumber) {
  if (StartsTextAscii("LibreSSL", versionText)) return std::nullopt;
  if (!versionText.empty() && !StartsTextAscii("OpenSSL", versionText)) {
    return Format(u"サポートされていない SSL ライブラリ: %s。", {Utf8ToUtf16(versionText)});
  }
  if (versionNumber) {
    const uint32_t v = *versionNumber;
    uint32_t major = v >> 28;
    uint32_t minor = (v >> 20) & 0xFF;
    if (major == 0 && minor == 0) {
      // The old numbering kept the release in the low bits.
      major = (v >> 12) & 0xF;
    }
    if (major != 3) {
      return Format(u"サポートされていない SSL ライブラリ バージョン: %.8x。", {v});
    }
  }
  return std::nullopt;
}

bool LoadOpenSSLLibrary() {
  std::lock_guard<std::mutex> lock(gLoadLock);
  if (gSSLIsLoaded.load()) return true;
  if (!Load()) return false;
  // OpenSSL 3 initialises and locks itself; all it needs is the error strings loaded so that
  // failures can be reported with the library's own texts.
  if (GIdOpenSSL.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                  nullptr) <= 0) {
    return false;
  }
  gSSLIsLoaded.store(true);
  return true;
}

void UnLoadOpenSSLLibrary() {
  std::lock_guard<std::mutex> lock(gLoadLock);
  Unload();
  gSSLIsLoaded.store(false);
}

bool SSLIsLoaded() { return gSSLIsLoaded.load(); }
