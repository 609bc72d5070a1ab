// ffShapeHelpers: not built yet.
