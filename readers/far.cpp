// Placeholder until this format's reader is built: it claims no file.
#include "readers/readers.h"

int far_probe() { return 0; }
int far_read() { return 0; }
void far_release() {}
