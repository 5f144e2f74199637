"""The library: `Cache`, `cached` and their settings."""
