/* Build settings of the independent peer: none are needed. */
