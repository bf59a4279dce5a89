// The SIEM package in one include: the event record with its JSON form, and
// the sender interface with its webhook implementation.
#pragma once

#include "internal/siem/event.h"
#include "internal/siem/sender.h"
