// SPDX-License-Identifier: MIT
// The settings of a TLS connection handler: the protocol versions it may speak, its role and how
// it checks the peer's certificate.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

enum TIdSSLVersion {
  sslvSSLv2,
  sslvSSLv23,
  sslvSSLv3,
  sslvTLSv1,
  sslvTLSv1_1,
  sslvTLSv1_2,
  sslvTLSv1_3
};
enum TIdSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLVerifyMode { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };

// A small set over an enumeration of at most 32 values.
template <class E>
class TIdEnumSet {
 public:
  constexpr TIdEnumSet() = default;
  constexpr TIdEnumSet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  constexpr bool Contains(E e) const { return (FBits >> static_cast<unsigned>(e)) & 1u; }
  constexpr void Include(E e) { FBits |= 1u << static_cast<unsigned>(e); }
  constexpr void Exclude(E e) { FBits &= ~(1u << static_cast<unsigned>(e)); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool operator==(const TIdEnumSet&) const = default;

 private:
  uint32_t FBits = 0;
};
using TIdSSLVersions = TIdEnumSet<TIdSSLVersion>;
using TIdSSLVerifyModeSet = TIdEnumSet<TIdSSLVerifyMode>;

// Settings of the handler, copied into its context when a connection is prepared.
class TIdSSLOptions {
 public:
  TIdSSLVersion Method() const { return FMethod; }
  // Also allows exactly that version (every version for sslvSSLv23).
  void SetMethod(TIdSSLVersion value);
  TIdSSLVersions SSLVersions() const { return FSSLVersions; }
  // Also sets the method: the version itself when there is one, else sslvSSLv23.
  void SetSSLVersions(TIdSSLVersions value);

  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  int32_t VerifyDepth = 0;
  // A client also checks that the server's certificate is issued for the host it connects to
  // (the name sent as server name indication). Only meaningful together with sslvrfPeer: the
  // name check is part of the certificate verification.
  bool VerifyHostName = false;
  std::u16string RootCertFile, CertFile, KeyFile, DHParamsFile, VerifyDirs;
  std::u16string CipherList;

 private:
  TIdSSLVersion FMethod = sslvTLSv1;
  TIdSSLVersions FSSLVersions{sslvTLSv1};
};
