#pragma once
// What the connect card hands to the connecting code (the viewer's
// ConnectRequest: target as typed, remote password, relay or direct).
#include "viewer/connect.h"
