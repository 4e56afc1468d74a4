// The converter's pieces, for the programs, tests and benchmarks that use several.
#pragma once

#include "convert/batch.h"
#include "convert/command_line.h"
#include "convert/convert_memory.h"
#include "convert/dedup.h"
#include "convert/driver.h"
#include "convert/output_file.h"
#include "convert/writer.h"
