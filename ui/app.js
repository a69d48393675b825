// Placeholder until the page's main script is written.
