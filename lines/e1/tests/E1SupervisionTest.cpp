#include "E1Fixture.h"
