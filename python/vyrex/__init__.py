"""vyrex: network test-automation framework (log package and the framework pieces it uses)."""
