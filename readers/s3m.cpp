// Placeholder until this format's reader is built: it claims no file.
#include "readers/readers.h"

int s3m_probe() { return 0; }
int s3m_read() { return 0; }
void s3m_release() {}
