// A media header that reaches up into a screen: the layer check must refuse it.
#pragma once
#include "Velmora/ui/camera/UpperLayer.h"
