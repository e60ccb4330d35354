// Filesystem helpers: owner, group and mode of a file; target directories under the certificate root.
#include "internal.h"
