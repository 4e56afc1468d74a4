// Placeholder until this format's reader is built: it claims no file.
#include "readers/readers.h"

int orb_probe() { return 0; }
int orb_read() { return 0; }
void orb_release() {}
