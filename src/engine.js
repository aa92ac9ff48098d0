// Stand-in until the PDF engine loader is written; it publishes nothing
// because pdfjsLib must only appear once the renderer has loaded.
