// ffShapeThreadGetBounds: not built yet.
