#pragma once

// The stand-in for the Mach types the macOS USB backend meets (see
// CoreFoundation/CoreFoundation.h for what this layer is).

typedef unsigned int mach_port_t;
typedef int kern_return_t;

#define KERN_SUCCESS 0
#define MACH_PORT_NULL ((mach_port_t) 0)
