// Placeholder until this format's reader is built: it claims no file.
#include "readers/readers.h"

int mtm_probe() { return 0; }
int mtm_read() { return 0; }
void mtm_release() {}
