// ffShapeThreadGetAttributes: not built yet.
