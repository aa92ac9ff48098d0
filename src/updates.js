// Stand-in until the update flow is written; it publishes no
// checkForUpdates, since the About page offers a check only when it exists.
