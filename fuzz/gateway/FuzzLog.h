// The fuzz targets' gateway logger: its lines go to /dev/null.
#pragma once

void UseNullLogger();
