// SPDX-License-Identifier: MIT
#include "tls/IdSSLOptions.h"

// sslvSSLv23 stands for SSLv2 through TLSv1_2 only; TLSv1_3 is not among the versions it allows.
void TIdSSLOptions::SetMethod(TIdSSLVersion value) {
  FMethod = value;
  if (value == sslvSSLv23) {
    FSSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2};
  } else {
    FSSLVersions = {value};
  }
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions value) {
  FSSLVersions = value;
  int count = 0;
  TIdSSLVersion single = sslvSSLv23;
  for (TIdSSLVersion v :
       {sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}) {
    if (value.Contains(v)) {
      ++count;
      single = v;
    }
  }
  // An empty set leaves the method as it was; {TLSv1_2} sets TLSv1_2, while {TLSv1_2, TLSv1_3}
  // sets sslvSSLv23.
  if (count == 1) {
    FMethod = single;
  } else if (count > 1) {
    FMethod = sslvSSLv23;
  }
}
