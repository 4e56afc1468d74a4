// Placeholder until this format's reader is built: it claims no file.
#include "readers/readers.h"

int ult_probe() { return 0; }
int ult_read() { return 0; }
void ult_release() {}
