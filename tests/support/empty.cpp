// Keeps the fixture library non-empty while a suite has no shared fixtures.
