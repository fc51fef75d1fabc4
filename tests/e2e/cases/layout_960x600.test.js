import { layoutCase } from '../lib/layout.js'

layoutCase(960, 600)
