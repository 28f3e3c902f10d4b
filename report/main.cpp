// SPDX-License-Identifier: MIT
// Process entry of the bug-report mailer.
#include "report/DaVozavev.h"

int main(int argc, char** argv) { return DaVozavevMain(argc, argv); }
