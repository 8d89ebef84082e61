// flag
