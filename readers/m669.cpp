// Placeholder until this format's reader is built: it claims no file.
#include "readers/readers.h"

int m669_probe() { return 0; }
int m669_read() { return 0; }
void m669_release() {}
