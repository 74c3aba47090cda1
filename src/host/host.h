// Everything the system may use of its surroundings.
#pragma once

#include "host/carto.h"
#include "host/component.h"
#include "host/error.h"
#include "host/events.h"
#include "host/forms.h"
#include "host/geodatabase.h"
#include "host/platform.h"
#include "host/ref.h"
#include "host/value.h"
