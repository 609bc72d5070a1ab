// ffShapeThread: not built yet.
