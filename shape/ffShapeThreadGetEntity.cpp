// ffShapeThreadGetEntity: not built yet.
