// Main window (being built up).
