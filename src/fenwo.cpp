// fenwo
