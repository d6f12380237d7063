#include "backup_io_types.h"
