#pragma once
// Content operations of backup_io: hashing, copy and extraction, damage checks, error log.
#include "backup_io_types.h"
