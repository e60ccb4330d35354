// Certificate properties: the property record, storing, removing and reading records.
#include "internal.h"
