// A screen header over the media layer: allowed on its own; with the media header it closes a cycle.
#pragma once
#include "Velmora/media/LowerLayer.h"
