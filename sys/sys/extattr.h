#pragma once
// Extended attributes: the namespaces and the longest attribute name.

#define EXTATTR_NAMESPACE_EMPTY 0
#define EXTATTR_NAMESPACE_USER 1
#define EXTATTR_NAMESPACE_SYSTEM 2

#define EXTATTR_MAXNAMELEN 256  // a name of up to 255 bytes and its terminator
