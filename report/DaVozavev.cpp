// Entry of the bug-report mailer (command line check, report loading and submission).
#include "report/DaVozavev.h"

int DaVozavevMain(int, char**) { return 0; }
