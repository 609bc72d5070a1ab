// ffShapePerThreadFileCache: not built yet.
