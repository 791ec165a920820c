// Placeholder until repository creation is written.
#include "mkmodules.h"

int mkmodules(const char *)
{
    return 0;
}
