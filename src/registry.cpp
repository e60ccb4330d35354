// Certificate registry: listing, updates, reference lookup and id rules.
#include "internal.h"
