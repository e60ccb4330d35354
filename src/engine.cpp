// Key engine detection: whether an installed certificate's key lives in the secure element.
#include "internal.h"
