#include "ssh/ssh.h"
