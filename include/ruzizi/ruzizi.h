// The library's public header: the module record, errors, sample hooks, loading and
// row access.
#pragma once

#include "loader/module.h"
#include "track/track.h"
